#!/usr/bin/env python3
"""Checks coroutine code for the shapes that QCoro 0.8 gets wrong whatever the compiler.

- `co_return x;` where `x` names an object that outlives the coroutine (a member, `a.b`,
  `p->b`, `*p`, `a[i]`, a reference): QCoro's Task moves from it. Return a local copy.
- `QCoro::waitFor(...)`: it never returns when the task throws. Tests use test::runSync.
- In app/ and host/, a coroutine taking a parameter by reference: the referenced object may be
  gone after the first suspension. Take parameters by value.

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


def lint_file(path, relative):
    text = path.read_text(encoding="utf-8", errors="replace")
    lines = text.split("\n")
    code = strip_comments_and_strings(text)
    problems = []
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
]


def self_test():
    import tempfile
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        for index, (source, relative, expected) in enumerate(SELF_TEST_CASES):
            path = Path(directory) / ("case%d.cpp" % index)
            path.write_text(source + "\n", encoding="utf-8")
            found = lint_file(path, relative)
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
