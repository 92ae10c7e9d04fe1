// A stand-in plug-in for the loader's tests.
extern "C" {
__attribute__((visibility("default"))) int vtplInit(char16_t* a, char16_t* b, int) {
  a[0] = b[0] = u'F';
  a[1] = b[1] = 0;
  return 0;
}
__attribute__((visibility("default"))) int vtplInit2() { return 0; }
__attribute__((visibility("default"))) int vtplHeartbeat() { return 7; }
__attribute__((visibility("default"))) int vtplSetConfig(int, int, int, int, int) { return 0; }
#ifndef CORVANE_FAKE_WITHOUT_UNINSTALL
__attribute__((visibility("default"))) int vtplUninstall(int) { return 0; }
#endif
}

#ifdef CORVANE_FAKE_NEEDS_LIBRARY
// A plug-in that needs a library of its own folder, as the real one needs its netstat library.
extern "C" int corvane_test_netstat_answer();
extern "C" __attribute__((visibility("default"))) int vtplNeeds() { return corvane_test_netstat_answer(); }
#endif
