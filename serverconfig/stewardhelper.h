#pragma once
// The privileged helper of the server configuration program, run as root
// through pkexec. It does six named things for the user who ran pkexec, and
// nothing else:
//
//   steward-helper install LABEL PROGRAM USER   writes and enables the system
//                                              unit that starts PROGRAM at
//                                              boot as USER
//   steward-helper remove  LABEL PROGRAM USER   removes that unit
//   steward-helper start   LABEL PROGRAM USER   starts it (systemd only)
//   steward-helper stop    LABEL PROGRAM USER   stops it (systemd only)
//   steward-helper copy [--replace] SOURCE DESTINATION
//   steward-helper move [--replace] SOURCE DESTINATION
//                                              copies or moves a file or
//                                              folder (CopyOrMoveItem); both
//                                              paths full, without "." or
//                                              ".." components
//
// LABEL must be the starter's label, PROGRAM the starter beside the helper,
// USER the user who asked (PKEXEC_UID; the real user when run directly), and
// a unit that names another user is left alone. Only root running the helper
// directly (no pkexec) may give "--unit-folder DIR" first, to put the units
// in another folder (tests).
//
// Exit codes: 0 done, 1 request refused, 2 the operation failed, 3 systemd
// is not running (start and stop).

#include <string>
#include <vector>

inline constexpr int kHelperDone = 0;
inline constexpr int kHelperRefused = 1;
inline constexpr int kHelperFailed = 2;
inline constexpr int kHelperNoSystemd = 3;

// The helper's whole run; messages go to error.
int StewardHelperMain(const std::vector<std::string>& arguments, std::string& error);
