#!/usr/bin/env python3
"""Checks coroutine code for the shapes that QCoro 0.8 gets wrong whatever the compiler.

- `co_return x;` where `x` names an object that outlives the coroutine (a member, `a.b`,
  `p->b`, `*p`, `a[i]`, a reference): QCoro's Task moves from it. Return a local copy.
- `QCoro::waitFor(...)`: it never returns when the task throws. Tests use test::runSync.
- In app/ and host/, a coroutine taking a parameter by reference: the referenced object may be
  gone after the first suspension. Take parameters by value.
- A dropped task: a task kept in a variable only to be ignored (`Q_UNUSED(task)`, `(void)task`),
  or an unqualified call of a coroutine declared in the same file (or its header) used as a
  statement of its own. Its failure would vanish without a trace: start it with startDetached or await it.
- Under app/ui and app/backend/call, startDetached without an owner: a screen (or the call
  engine) starts work with `startDetached(owner, []() -> GuardedTask {...}, what)`, which stops
  once the owner is gone. Work that outlives its owner says so with a `lint-coroutines: allow`
  comment on the line.

A pattern match, not a parser: it reads function and lambda definitions whose return type is a
QCoro::Task or a GuardedTask. Exit status 1 when anything is found.
Usage: tools/lint-coroutines.py [paths...]   (default: app host tests bench)
       tools/lint-coroutines.py --self-test   (the shapes it must catch and must let be)
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_PATHS = ["app", "host", "tests", "bench"]
BY_VALUE_PATHS = ("app/", "host/")
OWNED_DETACHED_PATHS = ("app/ui/", "app/backend/call/")
SKIP_DIRS = ("app/backend/graphql/generated/",)

TASK_TYPE = r"(?:QCoro::Task\s*<[^;{}()]*?>|QCoro::Task\b|GuardedTask)"
FUNCTION_RE = re.compile(TASK_TYPE + r"\s+(?:[A-Za-z_][\w:]*::)?(?:operator\s*\S+|~?[A-Za-z_]\w*)\s*\(")
LAMBDA_RE = re.compile(r"\)\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*" + TASK_TYPE + r"\s*\{")
WAIT_FOR_RE = re.compile(r"\bQCoro\s*::\s*waitFor\s*\(")
CO_RETURN_RE = re.compile(r"\bco_return\b([^;]*);")
LVALUE_CHAIN_RE = re.compile(r"^(\*\s*)?(?:this\s*->\s*)?[A-Za-z_]\w*(?:\s*(?:\.|->)\s*[A-Za-z_]\w*|\s*\[[^\[\]]*\])*$")
REFERENCE_DECL_RE = re.compile(r"[\w>]\s*&\s*([A-Za-z_]\w*)\s*(?:=|:|\{|\(|;)")


def strip_comments_and_strings(text):
    """Blanks out comments, string and character literals, keeping offsets and newlines."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2:j - 1]) + '"')
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"):
                # A digit separator (1'000), not a character literal.
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, start, open_char, close_char):
    """Index just past the bracket that closes the one at `start`, or -1."""
    depth = 0
    for k in range(start, len(text)):
        if text[k] == open_char:
            depth += 1
        elif text[k] == close_char:
            depth -= 1
            if depth == 0:
                return k + 1
    return -1


def split_params(params):
    parts, depth, current = [], 0, []
    for ch in params:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(ch)
    if "".join(current).strip():
        parts.append("".join(current))
    return [p.strip() for p in parts]


def reference_params(params):
    """Names of parameters taken by lvalue reference."""
    names = []
    for param in split_params(params):
        declaration = param.split("=")[0].strip()
        m = re.search(r"&\s*([A-Za-z_]\w*)$", declaration)
        if m and not re.search(r"&&\s*[A-Za-z_]\w*$", declaration):
            names.append(m.group(1))
    return names


def coroutine_definitions(code):
    """(lambda info or None, params, body start, body end) of every coroutine definition found."""
    found = []
    for m in FUNCTION_RE.finditer(code):
        open_paren = m.end() - 1
        close = matching(code, open_paren, "(", ")")
        if close < 0:
            continue
        rest = code[close:]
        brace = re.match(r"[\s\w:&]*(?:->\s*[^{;]*)?\{", rest)
        if not brace or ";" in rest[:brace.end()]:
            continue  # a declaration or a call, not a definition
        body_start = close + brace.end() - 1
        body_end = matching(code, body_start, "{", "}")
        if body_end > 0:
            found.append((None, code[open_paren + 1:close - 1], body_start, body_end))
    for m in LAMBDA_RE.finditer(code):
        close_paren = m.start() + 1
        depth, k = 0, close_paren - 1
        while k >= 0:
            if code[k] == ")":
                depth += 1
            elif code[k] == "(":
                depth -= 1
                if depth == 0:
                    break
            k -= 1
        body_start = m.end() - 1
        body_end = matching(code, body_start, "{", "}")
        if k < 0 or body_end < 0:
            continue
        # The capture list just before the parameters.
        j = k - 1
        while j >= 0 and code[j].isspace():
            j -= 1
        captures = ""
        if j >= 0 and code[j] == "]":
            depth, i = 0, j
            while i >= 0:
                if code[i] == "]":
                    depth += 1
                elif code[i] == "[":
                    depth -= 1
                    if depth == 0:
                        break
                i -= 1
            captures = code[i + 1:j] if i >= 0 else ""
        lambda_info = {"captures": split_params(captures), "mutable": "mutable" in code[close_paren:m.end()]}
        found.append((lambda_info, code[k + 1:close_paren - 1], body_start, body_end))
    return found


def line_of(code, offset):
    return code.count("\n", 0, offset) + 1


KEYWORDS = {"return", "co_return", "co_await", "co_yield", "throw", "else", "case", "delete", "new", "goto", "do"}
ALLOW_MARK = "lint-coroutines: allow"


def declared_by_value(name, text):
    """Whether `text` declares `name` as a variable or parameter that is not a reference."""
    for m in re.finditer(r"(\w+|>)\s+" + re.escape(name) + r"\s*(?:[=;{(:,)]|$)", text):
        if m.group(1) not in KEYWORDS:
            return True
    return False


def captured_by_value(name, captures):
    for capture in captures:
        if capture == "=":
            return True
        m = re.match(r"^([A-Za-z_]\w*)\s*(?:=.*)?$", capture)
        if m and m.group(1) == name:
            return True
    return False


START_DETACHED_RE = re.compile(r"(?<![\w.>])(?:tolvic\s*::\s*|::\s*)?startDetached\s*\(")
DISCARD_RE = re.compile(r"(?:\bQ_UNUSED\s*\(\s*([A-Za-z_]\w*)\s*\)|\(\s*void\s*\)\s*([A-Za-z_]\w*)\s*;)")
TASK_DECLARATION_RE = re.compile(TASK_TYPE + r"\s+(?:[A-Za-z_][\w:]*::)?([A-Za-z_]\w*)\s*\(")
# A declaration or definition of a function that answers something else than a task.
OTHER_DECLARATION_RE = re.compile(r"(?:^|[;{}])\s*(?:(?:static|inline|virtual|constexpr|explicit|friend|Q_INVOKABLE)\s+)*"
                                  r"(?:const\s+)?[A-Za-z_][\w:]*(?:\s*<[^;{}()]*>)?[\s*&]+(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)\s*\(",
                                  re.M)
# An unqualified call (or one through `this`) as a statement of its own: a call on another object
# may reach a function of the same name that answers no task.
STATEMENT_CALL_RE = re.compile(r"(?:^|[;{}]|\)\s*(?=[A-Za-z_]))\s*(?:else\s+)?((?:this\s*->\s*)?([A-Za-z_]\w*))\s*\(", re.M)


def call_arguments(code, open_paren):
    close = matching(code, open_paren, "(", ")")
    if close < 0:
        return None
    # Angle brackets are left out: `->` and `<` in an expression are no brackets.
    parts, depth, current = [], 0, []
    for ch in code[open_paren + 1:close - 1]:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    parts.append("".join(current).strip())
    return parts


def coroutine_names(code):
    """Functions declared in `code` that answer a task and are not also declared answering anything else."""
    tasks = set(TASK_DECLARATION_RE.findall(code))
    others = set()
    for m in OTHER_DECLARATION_RE.finditer(code):
        declared = code[m.start():m.end()]
        if not re.search(r"\b(?:QCoro::Task|GuardedTask)\b", declared) and not re.match(
                r"^[;{}]?\s*(?:return|co_return|co_await|else|new|delete|throw|case)\b", declared.strip()):
            others.add(m.group(1))
    return tasks - others


def companion_code(path):
    """The header of a source file (or the source of a header), comments and strings blanked."""
    for suffix in (".h", ".hpp", ".cpp", ".cc"):
        other = path.with_suffix(suffix)
        if other != path and other.is_file():
            return strip_comments_and_strings(other.read_text(encoding="utf-8", errors="replace"))
    return ""


def dropped_tasks(code, lines, companion):
    problems = []
    task_variables = set(re.findall(TASK_TYPE + r"\s+([A-Za-z_]\w*)\s*[=({;]", code))
    coroutines = coroutine_names(code + "\n" + companion)
    for m in re.finditer(r"\bauto\s+([A-Za-z_]\w*)\s*=\s*(?:[A-Za-z_]\w*\s*(?:\.|->|::)\s*)*([A-Za-z_]\w*)\s*\(", code):
        if m.group(2) in coroutines:
            task_variables.add(m.group(1))
    for m in DISCARD_RE.finditer(code):
        name = m.group(1) or m.group(2)
        line = line_of(code, m.start())
        if name in task_variables and ALLOW_MARK not in lines[line - 1]:
            problems.append((line, "task %s is dropped: its failure vanishes; start it with startDetached or await it" % name))
    for m in STATEMENT_CALL_RE.finditer(code):
        name = m.group(2)
        if name not in coroutines or m.group(1).startswith(("return", "co_", "throw")):
            continue
        # A call at the start of a line may continue the statement above it (`Task<> t =`).
        before = code[:m.start(1)].rstrip()
        if before and before[-1] in "=,(+-*/?:<>!&|[":
            continue
        open_paren = m.end() - 1
        close = matching(code, open_paren, "(", ")")
        if close < 0 or not re.match(r"\s*;", code[close:]):
            continue
        line = line_of(code, m.start(2))
        if ALLOW_MARK not in lines[line - 1]:
            problems.append((line, "the task of %s() is dropped: start it with startDetached or await it" % name))
    return problems


def ownerless_detached(code, lines):
    problems = []
    for m in START_DETACHED_RE.finditer(code):
        before = code[max(0, m.start() - 40):m.start()]
        if re.search(r"\b(?:void|GuardedStart)\s*$", before):
            continue  # its declaration
        arguments = call_arguments(code, m.end() - 1)
        line = line_of(code, m.start())
        if arguments is None or ALLOW_MARK in lines[line - 1]:
            continue
        if len(arguments) < 3 or not arguments[1].startswith("["):
            problems.append((line, "startDetached without an owner: use startDetached(owner, [...]() -> GuardedTask {...}, what)"))
    return problems


def lint_file(path, relative, companion=None):
    text = path.read_text(encoding="utf-8", errors="replace")
    lines = text.split("\n")
    code = strip_comments_and_strings(text)
    problems = []
    problems.extend(dropped_tasks(code, lines, companion_code(path) if companion is None else companion))
    if relative.startswith(OWNED_DETACHED_PATHS):
        problems.extend(ownerless_detached(code, lines))
    for m in WAIT_FOR_RE.finditer(code):
        problems.append((line_of(code, m.start()), "QCoro::waitFor hangs when the task throws: use test::runSync"))
    seen = set()
    for lambda_info, params, start, end in coroutine_definitions(code):
        body = code[start:end]
        refs = set(reference_params(params)) | set(REFERENCE_DECL_RE.findall(body))
        param_refs = set(reference_params(params))
        if relative.startswith(BY_VALUE_PATHS) and param_refs:
            problems.append((line_of(code, start),
                             "coroutine takes %s by reference: take parameters by value" % ", ".join(sorted(param_refs))))
        for r in CO_RETURN_RE.finditer(body):
            expression = r.group(1).strip()
            offset = start + r.start()
            if not expression or offset in seen or not LVALUE_CHAIN_RE.match(expression):
                continue
            seen.add(offset)
            line = line_of(code, offset)
            if ALLOW_MARK in lines[line - 1]:
                continue
            through_this = re.match(r"^\*?\s*this\s*->", expression) is not None
            root = re.match(r"^\*?\s*(?:this\s*->\s*)?([A-Za-z_]\w*)", expression).group(1)
            if root in ("true", "false", "nullptr"):
                continue
            if not through_this and not root.startswith("m_") and root not in refs:
                # A local or by-value parameter dies with the coroutine: moving from it is fine.
                if declared_by_value(root, params) or declared_by_value(root, body):
                    continue
                # A lambda's by-value capture is const unless the lambda is mutable.
                if lambda_info and not lambda_info["mutable"] and captured_by_value(root, lambda_info["captures"]):
                    continue
            problems.append((line, "co_return %s moves from an object that outlives the coroutine: return a local copy"
                             % expression))
    return problems


# (source, file path, expected number of problems): shapes the lint must catch and must let be.
SELF_TEST_CASES = [
    ("QCoro::Task<QString> A::f() { co_await g(); co_return m_name; }", "app/a.cpp", 1),
    ("QCoro::Task<QString> A::f() { co_await g(); co_return this->name; }", "app/a.cpp", 1),
    ("QCoro::Task<QString> A::f() { co_await g(); co_return entries[key].text; }", "app/a.cpp", 1),
    ("QCoro::Task<QString> A::f() { co_await g(); co_return *cached; }", "app/a.cpp", 1),
    ("QCoro::Task<int> f(Holder h) { const auto &row = h.rows[0]; co_await g(); co_return row; }", "app/a.cpp", 1),
    ("auto l = [&total]() -> QCoro::Task<int> { co_await g(); co_return total; };", "tests/a.cpp", 1),
    ("auto l = [text]() mutable -> QCoro::Task<QString> { co_await g(); co_return text; };", "tests/a.cpp", 1),
    ("QCoro::Task<int> f(const QString &id) { co_await g(id); co_return 1; }", "app/a.cpp", 1),
    ("QCoro::Task<int> f(const QString &id) { co_await g(id); co_return 1; }", "tests/a.cpp", 0),
    ("void t() { QCoro::waitFor(f()); }", "tests/a.cpp", 1),
    ("QCoro::Task<QString> f(QString id) { QString copy = m_name; co_await g(); co_return copy; }", "app/a.cpp", 0),
    ("QCoro::Task<QString> f(QString id) { co_await g(); co_return id; }", "app/a.cpp", 0),
    ("QCoro::Task<QByteArray> f() { std::optional<QByteArray> key = read(); co_await g(); co_return *key; }", "app/a.cpp", 0),
    ("QCoro::Task<QByteArray> f() { const Result read = co_await g(); co_return read.data; }", "app/a.cpp", 0),
    ("auto l = [header]() -> QCoro::Task<QString> { co_return header; };", "app/a.cpp", 0),
    ("QCoro::Task<int> f() { co_return co_await g(); }", "app/a.cpp", 0),
    ("QCoro::Task<QString> f() { co_await g(); co_return name(); } // co_return m_name;", "app/a.cpp", 0),
    ("QCoro::Task<QString> f() { co_await g(); co_return QStringLiteral(\"co_return m_x;\"); }", "app/a.cpp", 0),
    ("QCoro::Task<QString> A::f() { co_await g(); co_return m_name; } // lint-coroutines: allow", "tests/a.cpp", 0),
    ("QCoro::Task<void> declared(const QString &id);", "app/a.h", 0),
    # Dropped tasks.
    ("QCoro::Task<> f(); void A::g() { auto task = f(); Q_UNUSED(task); }", "app/a.cpp", 1),
    ("QCoro::Task<> f(); void A::g() { auto task = this->f(); (void)task; }", "tests/a.cpp", 1),
    ("void A::g() { QCoro::Task<bool> task = m_r->burn(id); Q_UNUSED(task); }", "app/a.cpp", 1),
    ("QCoro::Task<> A::f(QString id) { co_return; } void A::g() { if (ready) f(m_id); }", "app/a.cpp", 1),
    ("QCoro::Task<> A::f(QString id) { co_return; } void A::g() { this->f(m_id); }", "app/a.cpp", 1),
    ("QCoro::Task<> A::f() { co_return; } void A::g() { startDetached(this, [this]() -> GuardedTask { co_await f(); }, w); }",
     "app/a.cpp", 0),
    ("QCoro::Task<> f(); void A::g() { auto task = f(); co_await std::move(task); }", "app/a.cpp", 0),
    ("QCoro::Task<> f(); void A::g() { QCoro::Task<> task =\n        f();\n    co_await std::move(task); }", "app/a.cpp", 0),
    ("QCoro::Task<> f(); void A::g() { int a = 1;\n    f();\n}", "app/a.cpp", 1),
    ("QCoro::Task<> f(); void g(int unused) { Q_UNUSED(unused); }", "app/a.cpp", 0),
    ("QCoro::Task<> stop(); void start(); void g() { m_sync->stop(); start(); }", "app/a.cpp", 0),
    ("QCoro::Task<> A::f() { co_return; } void B::f(int x); void g() { f(1); }", "app/a.cpp", 0),
    ("void g() { auto runner = run(); Q_UNUSED(runner); } QCoro::Task<> run(); // lint-coroutines: allow", "app/a.cpp", 0),
    # Work a screen starts belongs to an owner.
    ("void A::g() { startDetached(load(), QStringLiteral(\"Loading\")); }", "app/ui/a.cpp", 1),
    ("void A::g() { startDetached(m_r->markAsRead(id), what, [](std::exception_ptr) {}); }", "app/ui/a.cpp", 1),
    ("void A::g() { tolvic::startDetached(std::move(task), what); }", "app/ui/a.cpp", 1),
    ("void A::g() { startDetached(this, [this]() -> GuardedTask { co_await load(); }, what); }", "app/ui/a.cpp", 0),
    ("void A::g() { startDetached(load(), what); } // lint-coroutines: allow", "app/ui/a.cpp", 0),
    # So does the call engine's; the rest of the engine layer may start ownerless work.
    ("void E::g() { startDetached(m_client->signal(c), what); }", "app/backend/call/e.cpp", 1),
    ("void E::g() { startDetached(this, [c = m_client]() -> GuardedTask { co_await c->dispose(); }, w); }", "app/backend/call/e.cpp", 0),
    ("void E::g() { startDetached(sendOne(id), what); }", "app/backend/repository/e.cpp", 0),
    ("void A::g() { startDetached(load(), what); }", "app/backend/a.cpp", 0),
]


def self_test():
    import tempfile
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for index, (source, relative, expected) in enumerate(SELF_TEST_CASES):
            path = Path(directory) / ("case%d.cpp" % index)
            path.write_text(source + "\n", encoding="utf-8")
            found = lint_file(path, relative, companion="")
            if len(found) != expected:
                failures += 1
                print("case %d: expected %d problem(s), found %s\n  %s" % (index, expected, found, source))
    print("lint-coroutines self-test: %d of %d cases right" % (len(SELF_TEST_CASES) - failures, len(SELF_TEST_CASES)))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    paths = argv[1:] or DEFAULT_PATHS
    files = []
    for p in paths:
        target = (ROOT / p) if not Path(p).is_absolute() else Path(p)
        if target.is_file():
            files.append(target)
        else:
            files.extend(sorted(f for f in target.rglob("*") if f.suffix in (".cpp", ".h", ".hpp", ".cc")))
    count = 0
    for f in files:
        try:
            relative = f.resolve().relative_to(ROOT).as_posix()
        except ValueError:
            relative = f.as_posix()
        if relative.startswith(SKIP_DIRS):
            continue
        for line, message in lint_file(f, relative):
            print("%s:%d: %s" % (relative, line, message))
            count += 1
    if count:
        print("lint-coroutines: %d problem(s); see the notes for developers in docs/architecture.md" % count)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
