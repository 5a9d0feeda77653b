#pragma once

namespace kestrova {

// Start-up's check that pictures can be handled: a tiny picture goes through a JPEG encode, the
// imaging layer's JPEG decoder and the PNG writer, all in memory, and must come back as expected.
bool ImagingSelfTest();

}  // namespace kestrova
