#pragma once

namespace tolvic::emoji_table {

// One emoji of the picker: its UTF-8 text, its English name and the index of its group.
struct Entry {
    const char *emoji;
    const char *name;
    int group;
};

// Generated at build time from Unicode's emoji-test.txt (tools/emoji/generate_table.py).
int groupCount();
// "Smileys & Emotion", "People & Body", …, "Flags".
const char *groupName(int index);
int entryCount();
const Entry &entry(int index);

} // namespace tolvic::emoji_table
