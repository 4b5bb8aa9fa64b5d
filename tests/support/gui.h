// GUI harness: an Xvfb of the test's own, the real program, xdotool, and
// window captures read back as pixels.
#pragma once
