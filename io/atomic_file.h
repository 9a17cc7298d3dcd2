// Files written whole or not at all: the bytes go to a temporary file beside the target, which is
// renamed onto the target only once every byte was written, so a reader (a resume, a collect, a
// browser) finds the old file or the new one, never part of one, and a failed write leaves the
// path as it was. The one way every tool writes such a file.
//
// Contract:
// - `create_temporary_beside(path, &temporary)` creates and opens for writing a new file
//   `.NAME.tmp-PID-N` in the target's directory (NAME the target's name, N the first of 0..100
//   that no file has: O_EXCL, never a file someone else has), mode 0666 less the umask as any
//   output, close-on-exec. Returns the descriptor and sets `temporary`, or -1 with errno.
// - `replace_with_temporary(temporary, path)` renames the (closed) temporary onto the path; on
//   failure the temporary is removed and errno says why. Being beside the target, the temporary
//   is on its file system, so the rename never crosses one.
// - `write_file_atomically(path, content, &error)` is the whole of it for text in memory: false
//   with `error` "cannot write PATH: REASON" (and the path untouched) when any step fails.
// - Nothing here is a lock: two writers of one path each replace it whole, the last one wins.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::sim {

int create_temporary_beside(const std::string& path, std::string* temporary);
bool replace_with_temporary(const std::string& temporary, const std::string& path);
bool write_file_atomically(const std::string& path, std::string_view content, std::string* error);

} // namespace tavrel::sim
