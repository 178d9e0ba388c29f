// Built-in options of the sanitizer runtimes, linked into every program of a
// KUV_SANITIZE build. They are compiled in because the tests start kuv.cgi
// with exactly a CGI environment, where ASAN_OPTIONS never arrives.
//
// Leak checking stays on. A request keeps its heap copies until the process
// ends, by design: nothing frees the query text, its pairs and the copied
// variables (get_environ, new_str), nor the environment report's list when
// the failure exit ends the request inside it (env_out). A test that runs
// several requests in one process, or ends one through the failure exit's
// test hook, drops those blocks; their allocation sites are suppressed by
// name. Every other leak is reported and fails the run.

extern "C" const char *__asan_default_options() {
    return "detect_leaks=1:abort_on_error=0:strict_string_checks=1"
           ":detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1"; }

// One "leak:<function>" per line: a leak is suppressed when this function
// is on the stack that allocated it.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:kuv::get_environ\n"
           "leak:kuv::new_str\n"
           "leak:kuv::env_out\n";
}
