// IF blocks of the index file's script.
#pragma once

namespace kuv {

struct script_run; // index/script.h

// Runs one IF block from the text after its "=IF=" to its ENDIF line; the
// block applies settings only when active. Blocks nest at most 256 deep;
// a deeper one ends the request with "IF Blocks Are Nested Too Deep".
void if_block(const script_run &run, char *condition_text, bool active);

// Runs one branch body starting with the tag text in *cursor; returns the
// tag (ELSE, ELSIF, ENDIF) of the line that ends it, its sub-value in *cursor.
int if_then(const script_run &run, char **cursor, bool active);

} // namespace kuv
