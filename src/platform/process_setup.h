#pragma once

namespace platform {

/// Readies the process for a run; called first thing in `main`. Standard
/// input, output and error that were closed are opened on the null device,
/// so that no file of the run takes their place and receives what is meant
/// for the console; a console that goes away (a closed pipe) makes writes
/// to it fail instead of ending the run.
void prepare_process();

} // namespace platform
