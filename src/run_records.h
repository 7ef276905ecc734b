/*
 * Fixes the wording of what a run tells its log as typed compile-time constants, so that writer
 * and tests share one text. A message's template arguments are the types of the values that fill
 * its placeholders, in order; one without values gives its words through `text()`, one with values
 * goes through `filled()`. Some constants are whole records, others are phrases that go inside
 * another: `plan_update` puts a reason such as `LISTED_TWICE` into `ENTRY_REFUSED`. Values of one
 * type that change places still compile, so their order must be kept at each call.
 */
#pragma once

// Every record that a run writes to its log, as its message: the updater
// writes them, and the tests look for them.

#include "message.h"

#include <cstddef>
#include <string_view>

namespace records {

inline constexpr Message<std::string_view> BANNER = "--- Tallwick Norvo Manager updater v%s ---";
// Promises a restart because a run that finds no package still goes on to start the manager; it
// only tries no update.
inline constexpr Message<> PACKAGE_DIR_MISSING =
    "files_to_update dir not found. Updating failed. Do Norvo Manager restart";
inline constexpr Message<> PACKAGE_DIR_CHECKED = "files_to_update dir checked";
inline constexpr Message<> LIST_MISSING =
    "Updated files list not found. Updating failed. Do Norvo Manager restart";
inline constexpr Message<> LIST_CHECKED = "list of files to update checked";
// Unlike the two records of a missing package or list, this one speaks of no restart: a missing
// executable ends the run without a start.
inline constexpr Message<> EXECUTABLE_MISSING =
    "norvo manager exec file not found. Updating failed";
inline constexpr Message<> EXECUTABLE_CHECKED = "norvo manager exec file checked";
inline constexpr Message<> STILL_RUNNING =
    "norvo manager exec still running. Started shutdown waiting...";
inline constexpr Message<int> STILL_RUNNING_ATTEMPTS =
    "norvo manager process is still running. %d attempts for check left";
// The run ends here and starts nothing, as the manager that did not end in time is still running.
inline constexpr Message<> NOT_EXITED =
    "norvo manager process was not exited in expected time. updating failed";
inline constexpr Message<> LAUNCH_IMPOSSIBLE =
    "norvo manager exec file not found. launching is impossible";
inline constexpr Message<> LAUNCHED = "Norvo manager process was launched";
inline constexpr Message<> LAUNCH_FAILED = "Failed to launch norvo manager process";
// For a start that was tried and failed. A manager that did start, but ended during its probation,
// is told by the next record instead, with how it ended; both lead to the same undo and the start
// of the previous manager.
inline constexpr Message<> UPDATED_MANAGER_NOT_STARTED =
    "the updated norvo manager cannot be started: the update is undone and the previous "
    "manager is started";
inline constexpr Message<std::string_view> UPDATED_MANAGER_BROKEN =
    "the updated norvo manager ended as it started (%s): the update is undone and the previous "
    "manager is started";
// The last step of the fallback: the update is already undone by now, so there is no older manager
// left to turn to.
inline constexpr Message<std::string_view> PREVIOUS_MANAGER_BROKEN =
    "the previous norvo manager ended as it started too (%s): it is not started again";
inline constexpr Message<std::string_view> MOVED = "Moved %s file";
inline constexpr Message<> UPDATING_FAILED = "Norvo manager updating failed";
// The version text keeps its line breaks, so a version that ends in one
// splits this record over two lines.
inline constexpr Message<TextWithLineBreaks> UPDATED = "Norvo manager was updated to %s version";
inline constexpr Message<std::string_view> VERSION_UNREADABLE =
    "version file cannot be read (%s). The version is reported as new";
inline constexpr Message<> RESTORED =
    "Norvo manager installation was restored to its previous files";
// Belongs to a roll-back that succeeded: only the emptied folder is left over. It must not be
// confused with `RESTORE_FAILED`, after which files may be out of place and the journal is kept.
inline constexpr Message<> KEPT_ORIGINALS_LEFT =
    "the folder of the kept originals cannot be removed now: every file is back in its place, and "
    "the folder stays for the next run to remove";
inline constexpr Message<> RESTORE_FAILED =
    "Norvo manager installation could not be fully restored";
inline constexpr Message<std::string_view> RESTORE_PENDING =
    "the update journal %s is kept, so the next run can finish restoring the installation";
inline constexpr Message<> CLEANUP_FAILED = "Removing the update files failed";
inline constexpr Message<> INTERRUPTED_OPEN =
    "an interrupted update was found: restoring the installation to its previous files";
// The update had reached its commit, so it is finished and not undone. This record and
// `INTERRUPTED_REPORTED` are kept apart because here the success record is still owed, while there
// a second one would report the same update twice.
inline constexpr Message<> INTERRUPTED_COMMITTED =
    "an interrupted update was found complete: finishing its clean-up";
inline constexpr Message<> INTERRUPTED_REPORTED =
    "an interrupted update was found complete and already reported: removing its kept originals";
inline constexpr Message<std::string_view, std::string_view> LOG_FILE_UNAVAILABLE =
    "log file %s cannot be opened (%s); logging to the console only";
inline constexpr Message<std::string_view> FOREIGN_FILE_LEFT =
    "%s was not put there by the update and is left where it is";
// The first value is the place that the update had filled, the second where the unknown file is
// kept now.
inline constexpr Message<std::string_view, std::string_view> FOREIGN_FILE_SET_ASIDE =
    "%s is not the file that the update put there: it is kept in %s, and its original is back "
    "in its place";
inline constexpr Message<> ANOTHER_RUN =
    "another updater run is in progress in this folder. This run ends without changes";
// Three records take the same two values but tell of different outcomes: here the run goes on with
// no lock, with `LOCK_FILE_UNUSABLE` it goes on under the folder's own lock, and with
// `LOCK_UNOPENABLE` it ends without changes.
inline constexpr Message<std::string_view, std::string_view> LOCK_UNAVAILABLE =
    "the lock file %s cannot be used (%s); going on without it";
inline constexpr Message<std::string_view, std::string_view> LOCK_FILE_UNUSABLE =
    "the lock file %s cannot be used (%s); the installation folder's lock keeps other runs out";
// Waiting is worthwhile here because a run that has started the manager is near its end: what
// normally remains is the watch over that manager and the discard of the kept originals.
inline constexpr Message<int> WAITING_FOR_HOLDER =
    "another updater run is in progress in this folder and has already started the manager. This "
    "run waits up to %d seconds for it to end";
inline constexpr Message<int> HOLDER_NOT_ENDED =
    "the other updater run did not end within %d seconds. This run ends without changes";
inline constexpr Message<std::string_view, std::string_view> LOCK_UNOPENABLE =
    "the lock file %s cannot be opened (%s); it is taken as held by another run, and this run "
    "ends without changes";
inline constexpr Message<std::string_view> UNEXPECTED_FAILURE =
    "the run was stopped by an unexpected failure (%s)";
// The size is part of the wording, here and in `LOG_FILE_NOT_MOVED_ASIDE`, so a change of the
// limit must change both texts.
inline constexpr Message<std::string_view, std::string_view> LOG_FILE_MOVED_ASIDE =
    "log file %s had grown past 1 MiB: its earlier records are in %s";
inline constexpr Message<std::string_view, std::string_view, std::string_view>
    LOG_FILE_NOT_MOVED_ASIDE =
        "log file %s has grown past 1 MiB but cannot be moved to %s (%s); it goes on growing";
inline constexpr Message<std::string_view> LEFTOVER_PASSED =
    "a leftover of an earlier update cannot be removed (%s); the update goes on beside it";
inline constexpr Message<> MANAGER_HELD_BACK =
    "Norvo manager is not started: the installation may be left half updated, and the next run "
    "restores it first";
// Differs from `MANAGER_HELD_BACK` in who can help: an unreadable journal stops the next run as
// well, so the text promises a restore only from the first run that can read it.
inline constexpr Message<> MANAGER_HELD_FOR_JOURNAL =
    "Norvo manager is not started: the installation may be half updated, and its journal cannot "
    "be read; the first run that can read it restores the installation and starts the manager";
inline constexpr Message<> JOURNAL_UNREADABLE =
    "the journal of an interrupted update cannot be read. Updating is skipped";
inline constexpr Message<std::string_view> STOP_BEFORE_MOVES =
    "the run was asked to stop (%s) before its update began: no update is tried, and a staged "
    "package stays for the next run";
// The direction depends on which side has fewer moves: stopped after 7 of 10, the run makes the
// remaining 3; stopped after 2 of 10, it undoes those 2 and tells `STOP_UNDOING`. The counts are
// `int` here, though `Events::stopping` gives them as `std::size_t`.
inline constexpr Message<std::string_view, int, int> STOP_FINISHING =
    "the run was asked to stop (%s) after %d of %d moves: it makes the moves that remain, the "
    "shorter way to a whole installation";
inline constexpr Message<std::string_view, int, int> STOP_UNDOING =
    "the run was asked to stop (%s) after %d of %d moves: it undoes them, the shorter way to a "
    "whole installation, and the package stays for the next run";
inline constexpr Message<std::string_view> STOP_LATE =
    "the run was asked to stop (%s) with no file left to move";
inline constexpr Message<std::string_view> MANAGER_NOT_STARTED =
    "Norvo manager is not started: the session is ending (%s)";

// The log's own records, of its file and the console.
inline constexpr Message<std::string_view> LOG_FILE_UNWRITABLE =
    "log file cannot be written (%s); logging to the console only";
inline constexpr Message<int> CONSOLE_HELD =
    "the console took no record for %d ms (a pipe that nobody reads): from here on it gets only "
    "the records that it takes at once, and this file keeps them all";
// Counts the waits of the whole run together, where `CONSOLE_HELD` tells of a record that was not
// taken: many short waits can lead here though none was long. In both, "this file" means the log
// file.
inline constexpr Message<int> CONSOLE_SLOW =
    "the console kept the run waiting for %d ms in all (a pipe read slowly): from here on it "
    "gets only the records that it takes at once, and this file keeps them all";
inline constexpr Message<int> CONSOLE_DROPS =
    "%d records of this run were left out of the console, which did not take them in time";

// The detail lines of the records: what a failure, or an entry that the
// list may not hold, is told by. Paths come quoted.
inline constexpr Message<> OUT_OF_MEMORY = "out of memory";
inline constexpr Message<> UNKNOWN_EXCEPTION = "an unknown exception";
inline constexpr Message<std::string_view, std::string_view> STEP_STOPPED =
    "%s was stopped by an unexpected failure (%s)";
// The count found comes first, then the limit: 1200 and 1000 give "the list holds 1200 entries,
// more than the 1000 that one update may hold".
inline constexpr Message<std::size_t, std::size_t> TOO_MANY_ENTRIES =
    "the list holds %d entries, more than the %d that one update may hold; nothing is moved";
inline constexpr Message<std::string_view> PACKAGE_IS_LINK = "the update folder %s is a link";
// Being absent from the package is no refusal of the list: `plan_update` sets no `refusal` for
// such an entry, but leaves it as the plan's last move, marked as not movable.
inline constexpr Message<std::string_view> NOT_IN_PACKAGE = "%s is not in the update package";
inline constexpr Message<std::string_view> FOLDER_INSTALLED =
    "the folder %s is already installed; a folder is never replaced or merged";
// The plan notes in `replaces` whether a destination is occupied before any move is made, so
// something can still turn up there afterwards.
inline constexpr Message<std::string_view> APPEARED = "%s appeared while the update was running";
inline constexpr Message<std::string_view, std::string_view> BOTH_THERE =
    "both %s and %s are there; neither is removed";
inline constexpr Message<std::string_view, std::string_view> NOT_TOLD_OWN =
    "%s cannot be told to be the update's own file, which is gone from %s; it is left where it is";
// Taking the new file away as well would leave nothing at all at that path.
inline constexpr Message<std::string_view, std::string_view> ORIGINAL_MISSING_FROM =
    "the original of %s is missing from %s; the new file stays in its place";
inline constexpr Message<std::string_view> ORIGINAL_MISSING = "the original of %s is missing";
inline constexpr Message<std::string_view, std::string_view> MADE_FOLDER_LEFT =
    "the folder %s, which the update made, cannot be removed: %s";
inline constexpr Message<std::string_view, std::string_view, std::string_view> NO_FREE_NAME =
    "%s cannot be moved into %s: every free name for %s is taken";
// Files put back under a journal that still says the update is complete would mislead the next
// run's recovery, so the journal has to be reopened before the first file is undone.
inline constexpr Message<std::string_view> JOURNAL_NOT_REOPENED =
    "the update journal cannot be marked unfinished again (%s); nothing is undone";
inline constexpr Message<std::string_view> JOURNAL_NOT_READABLE =
    "the update journal %s is not readable";
inline constexpr Message<std::string_view, std::string_view> JOURNAL_CUT_SHORT =
    "the update journal %s does not name %s, which is among the kept originals: the journal is "
    "cut short, and nothing that it names is restored or removed";
// Why the list may not hold an entry, as "the entry "<entry>" <reason>".
inline constexpr Message<std::string_view, std::string_view> ENTRY_REFUSED = "the entry \"%s\" %s";
inline constexpr Message<> HOLDS_NUL = "holds a NUL byte";
inline constexpr Message<> NOT_TEXT = "is not valid text in the list's encoding";
inline constexpr Message<> NOT_RELATIVE = "is not a relative path: it names a drive or a root";
inline constexpr Message<> CLIMBS_OUT = "climbs out of its folder through \"..\"";
inline constexpr Message<> NAMES_NO_FILE = "names no file";
inline constexpr Message<> NAMES_WORKING_FILE = "names a working file of the updater";
// Entries are compared by `platform::name_key`, not by their spelling: where the volume folds
// letter case, "Bin/a" and "bin/A" are the same entry.
inline constexpr Message<> LISTED_TWICE = "is listed twice";
// The order in the list decides between this reason and the next: "lib/a" followed by "lib" is
// refused here, "lib" followed by "lib/a" as `INSIDE_EARLIER`.
inline constexpr Message<> HOLDS_EARLIER = "is a folder that holds an earlier entry";
// The value is made from the earlier entry's key, so on a volume that folds letter case it may be
// spelled differently from the list.
inline constexpr Message<std::string_view> INSIDE_EARLIER = "lies inside the earlier entry \"%s\"";
// Names the outermost link, as folders are checked from the top: for "a/b/c" first "a", then
// "a/b", each in the installation and in the package. The last name, "c", is not checked for this
// reason.
inline constexpr Message<std::string_view> THROUGH_LINK = "passes through the link \"%s\"";
// Of the log itself: a text cut to its bound, a record cut where memory ran
// out as it was filled, and a write that failed as memory ran out.
inline constexpr Message<std::size_t> TEXT_CUT = "[... cut: %d bytes in all ...]";
// Begins with a space because it follows directly on the part of the record that was already
// filled.
inline constexpr Message<> RECORD_CUT = " [... cut: out of memory ...]";
inline constexpr Message<> WRITE_FAILED = "write failed";

} // namespace records
