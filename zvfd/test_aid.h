// The test aid of the archiver's test build ("zvfd-test-aids", which the tests install
// in place of the archiver; the installed archiver is built without this file and
// never reads the variable). The environment variable ZVFD_TEST_AID holds
// comma-separated words that make a run misbehave on purpose:
//   fail=N          exit with N (1 unless 1..255) right after the PID line
//   defect          do the work, then exit with 100
//   hang            print the PID line and one progress line, then sleep until killed
//   slow=MS         sleep MS milliseconds after every progress line
//   hold=FILE       after every progress line, wait until FILE exists; the first wait
//                   creates FILE.held. The first line comes once the work has begun and
//                   no run that is held can end: a test orders events by holding a run
//                   and then creating FILE (tests/support/hold.h)
//   steps=FILE      a backup or an addition takes its pieces in steps of 16 (64 MiB of a
//                   dense source). Before step k (k = 1, 2, ...) every piece taken before
//                   it is done and its blocks are stored and published; then the run
//                   creates FILE.k.held and waits until FILE.k or FILE exists. Runs whose
//                   steps a test lets go only once all of them reached it meet each
//                   other's blocks of earlier steps published. Once every piece is done
//                   the run waits so once more, as the last step, before it stores its
//                   last pack and makes the packs since the last flush durable: those
//                   wait in a directory repository's ".tmp" (tests/support/hold.h). A
//                   check waits so once, as step 1, between its listing of the packs
//                   and that of the records
//   malformed=K+K   pid-text, pid-range, no-pid, crlf, no-newline (last line left open)
//   only=M+M        apply the words above only to backup, add, restore, list or verify
//   argv-log=FILE   append a record of the run's arguments to FILE (every mode)
#pragma once

#include "zvfd/cli.h"

namespace zvfd {

// What ZVFD_TEST_AID asks of a run of `mode` (null: of any run, before its mode is known).
TestAid read_test_aid(const Mode* mode);
// With "argv-log": appends the run's arguments to that file.
void log_argv(const TestAid& aid, int argc, char** argv);
// The paragraph of the test build's usage text that tells of the aid.
const char* test_aid_usage();

}  // namespace zvfd
