// Exit statuses of the sanitizer build: a sanitizer report ends flashup with 86 (address) or 87 (undefined
// behaviour), never with a status that a run itself gives. ASAN_OPTIONS and UBSAN_OPTIONS still override them.
extern "C" const char* __asan_default_options() { return "exitcode=86"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=87:print_stacktrace=1"; }
