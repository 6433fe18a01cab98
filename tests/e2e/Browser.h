// Headless Chromium for end-to-end checks: a page served with the file from 127.0.0.1 (byte
// ranges, as media elements ask), and what the page reports back.
#pragma once

#include <string>

#include "TestSupport.h"

namespace e2e {

// The path of an installed Chromium, or "" when there is none.
std::string FindChromium();

// Whether Chromium must run with --no-sandbox here, and why ("" when its sandbox can work).
std::string NoSandboxReason(const std::string& chromium);

// How long a page may take to report, in seconds: 30, longer in a sanitizer build and on a
// machine whose load exceeds its cores (Chromium then starts and decodes many times slower).
// A page that plays reports within seconds; this only bounds the wait for one that never does.
int PageWaitSeconds();

// Serves page at / and the file at /clip.mp4, starts headless Chromium on the page with a new
// profile under dir (named by name), and returns the first /report?... path the page fetched,
// or "" when it reported nothing within PageWaitSeconds(). The browser and its helpers are
// ended together.
std::string PlayInChromium(const std::string& chromium, const char* page, const std::string& path,
                           const testing_support::TempDir& dir, const std::string& name, bool noSandbox);

}  // namespace e2e
