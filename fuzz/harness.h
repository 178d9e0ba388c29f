// harness: what the fuzz targets share. A fuzz target runs thousands of
// requests in one process, while the program is written for one request per
// process: the harness makes each run start as a fresh process would.
//
// - The failure exit throws back into the target (kuv_test::capture), and
//   the answer's bytes are captured in memory.
// - The modules' calls of malloc, calloc, realloc, free, open and close are
//   wrapped (the link passes --wrap): after a run, every descriptor it left
//   open is closed, and what it allocated and never freed is released, as the end
//   of its process would release it, except blocks that the modules' static
//   data still reaches (caches kept from one call to the next). The heap
//   copies that a request keeps until it ends are therefore not leaks here,
//   and leak checking stays on for everything else.
// - The modules' open opens nothing outside the scratch directory, so a query
//   naming another index file (INDex=/some/path) reads or writes nothing of
//   the machine's.
// - Pauses of a server-push answer are skipped. (The fonts need no putting
//   back: they are read-only data, and a recoloured table is a copy.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace kuv_fuzz {

// A private directory, made on first use, removed at exit.
const std::string &scratch_dir();

void write_file(const std::string &path, const uint8_t *data, size_t size);
std::string read_file(const std::string &path);

// Standard input of the next request: these bytes, from their start.
void set_stdin(const uint8_t *data, size_t size);

// The CGI variables of the next request: the process environment becomes
// exactly these pairs.
void set_environment(const std::vector<std::pair<std::string, std::string>> &variables);

// One whole request (request_main) as a fresh process would run it, with
// args as argv (argv[0] first). Returns what it wrote and how it ended.
kuv_test::outcome run_request(const std::vector<std::string> &args);

// Runs fn as a piece of a request: same seams and clean-up as run_request.
kuv_test::outcome run_piece(void (*fn)(void *), void *context);

// Checks that output is a complete answer: the header lines, then one GIF
// picture that giflib decodes, or a server-push stream whose every part is
// one, or a badge's JSON whose message is a valid JSON string of UTF-8. Returns an empty text when it is, else what is wrong.
std::string answer_problem(const std::string &output);

// Whether the last run ended in one of the program's consistency checks
// ("INTERNAL ERROR: ...", the pattern engine's "internal urp" and the like),
// which no input may reach. Told by the message's format (vsnprintf and
// regerror are wrapped too), since a message may begin with outside text.
bool consistency_check_fired();

// The checks every whole request must pass: one complete answer; no
// consistency check of the program reached; when it ended with a message
// before the count was written, the index file at index_path unchanged from
// before. Calls finding() otherwise.
void check_request(const kuv_test::outcome &result, const std::string &index_path,
                   const std::string &before);

// Ends the process as a finding: prints what and the answer, then aborts.
[[noreturn]] void finding(const std::string &what, const std::string &output = "");

} // namespace kuv_fuzz
