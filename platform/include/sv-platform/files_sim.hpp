// The controls of the files port's simulated slow disk (Linux builds only): a delay before
// every flush (of a file or a folder) and every move, and before every write and read at an
// offset in proportion to its bytes (the delay given is for one MiB), as a busy disk or a slow
// one takes them, so that tests can show what waits for the disk and what does not.
// SORVALA_SLOW_DISK sets it for a whole program, as milliseconds in the form
// "flush=2000,move=0,write=5,read=0" (names left out stay 0); set_slow_disk changes it at any
// time, for the calls that start after it.
//
// SORVALA_DISK_HOLD=DIR (set_disk_hold in a process) holds single calls: a write, flush, read,
// move, own-write, replace or protect that finds the file DIR/write (flush, read, move,
// own-write, replace, protect) renames it to DIR/write.held and returns only once that file is
// deleted, as a call to a disk that went away hangs; the calls after it go on. The host's own
// files (file_io.hpp: its log, settings and store) take "own-write" for their writes, so that a
// hold meant for a download's write is never taken by a log line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sv::platform::files_sim {

struct SlowDisk {
    std::chrono::milliseconds flush{0};
    std::chrono::milliseconds move{0};
    std::chrono::milliseconds write{0};  // per MiB
    std::chrono::milliseconds read{0};   // per MiB
    friend bool operator==(const SlowDisk&, const SlowDisk&) = default;
};

void set_slow_disk(const SlowDisk& disk);
SlowDisk slow_disk();

// The folder of the held calls; an empty path holds none.
void set_disk_hold(const std::filesystem::path& dir);
std::string disk_hold();
// Where a simulated call of `kind` may be held (see above): the files port's calls ("write",
// "flush", "read", "move"), the program's own files' writes ("own-write") and replacement
// ("replace"), and the data protection's seal ("protect", as CryptProtectData waits on a
// domain PC that cannot reach its controller).
void take_hold(const char* kind);

// The form SORVALA_SLOW_DISK takes; none for a text that is not of that form.
std::optional<SlowDisk> parse_slow_disk(std::string_view text);

}  // namespace sv::platform::files_sim
