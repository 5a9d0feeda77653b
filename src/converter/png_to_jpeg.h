#pragma once

// The converter's interface grew from PNG to every format it reads; this name stays for the
// code that includes it.
#include "picture_to_jpeg.h"
