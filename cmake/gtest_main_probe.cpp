// Configure-time probe: linked with a prebuilt gtest_main and nothing else, so
// that running it shows the start-up line that library prints.
