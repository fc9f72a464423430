// libx265 keeps a small allocation of every encoder it opens past x265_encoder_close; that
// leak is the library's, not ours, and would fail every run under LeakSanitizer.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
