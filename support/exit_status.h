// SPDX-License-Identifier: MIT
// The exit statuses of every program here, and the one rule that turns
// what became of the inputs into a status. rastinfo applies it to each
// input's verdict, the batch to its counts; both say the same thing
// because both say it here.
#pragma once

constexpr int PM_EXIT_OK = 0;       // every input done: converted, mended, skipped or valid
constexpr int PM_EXIT_REFUSED = 1;  // some input is damaged or not a rasterfile: retrying will not help
constexpr int PM_EXIT_USAGE = 2;    // the command line asks for something impossible
constexpr int PM_EXIT_IO = 3;       // some input or output failed to read or write: retrying may help

// The status of a run: a failed read or write outweighs a refused input,
// since only the former may go away on a rerun and a script must hear of
// it first.
[[nodiscard]] constexpr int pm_exit_status(bool any_failed, bool any_refused)
{
    return any_failed ? PM_EXIT_IO : any_refused ? PM_EXIT_REFUSED : PM_EXIT_OK;
}
