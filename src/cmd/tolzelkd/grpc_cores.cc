// The processor count gRPC sizes its thread pools by, as the daemon sees it.
//
// gRPC starts a pool of polling and callback threads as large as the machine's processor count
// when its first server is built (16 idle threads on 16 processors) and lets its executors grow to
// twice that count. The daemon's gRPC servers answer plugin programs, a handful of calls at a
// time, and every one of these pools grows as work comes, so an idle daemon starts them at their
// floor instead. The library calls this function through its dynamic symbol table; the
// program's own definition takes the place of the library's.
extern "C" __attribute__((visibility("default"))) unsigned gpr_cpu_num_cores(void) { return 2; }
