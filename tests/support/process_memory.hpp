#pragma once
// Looking for bytes in another process's memory (/proc/PID/mem): the way to show that a password
// is gone from every buffer of a program, freed ones included. The reader must be allowed to trace
// the process (its parent, or root).

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

// Where `needle` occurs in the readable memory of process `pid`: one text per place, naming the
// mapping (its line of /proc/PID/maps) and the address. Mappings larger than 1 GiB are skipped:
// they are the address sanitizer's shadow reservations, not memory the program wrote.
// With `mapping_name` ("[stack]"), only the mappings of that name are read.
std::vector<std::string> find_in_process_memory(pid_t pid, std::string_view needle, std::string_view mapping_name = {});

}  // namespace vexa::test
