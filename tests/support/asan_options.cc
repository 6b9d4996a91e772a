// A smaller quarantine for the test binary, so that memory measured by tests is memory in use:
// freed blocks would otherwise stay resident up to the 256 MiB default.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
