#pragma once
// The table-file library: keyed lookups in one line-oriented table file at a time.
//
// A table file is single-byte text; its first line is a header that lookups never match.
// Every further line is a key (the text up to the first tab or space) followed by the rest
// of the line. Texts are carried as bytes: the library neither decodes nor re-encodes them.
//
// Context: one table is open per process. The programs that use it are single-threaded;
// the open table is guarded by a lock so that a stray second thread cannot corrupt it, but
// lookups of two threads still share the one open table.

#include <string>
#include <string_view>

namespace lyr::recfile {

// Opens `path` for lookups, replacing the table opened before. 0 when the file was read;
// otherwise nonzero (the errno of the failed open or read) and no table is open.
[[nodiscard]] int OpenTable(const std::string& path);

// Sets `rest` to the rest of the first line whose key equals `key`: it begins with the tab
// that follows the key, and carries no line end ("\n" or "\r\n"). When the key is separated
// by spaces instead, the spaces are dropped and the rest begins without a tab. Returns 0
// when such a line exists; otherwise 1 and `rest` is empty (also when no table is open).
int LookupRow(std::string_view key, std::string& rest);

// Ends the lookups; the table's memory is released.
void CloseTable();

}  // namespace lyr::recfile
