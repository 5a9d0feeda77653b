#pragma once

namespace kestrova {

// Keeps the codec libraries from printing on standard error: each reader takes what its library
// says about a file into that file's reason, and what a library says outside any file is noise
// to the user. A program calls it once before it reads pictures.
void KeepCodecMessagesQuiet();

}  // namespace kestrova
