// Compiles once the precompiled header every test target reuses (gtest and
// gmock, parsed once per build instead of once per test file).
