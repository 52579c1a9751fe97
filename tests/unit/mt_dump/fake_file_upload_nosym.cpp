/* A file-upload plugin of the right name without the entry point the dump
 * looks up. */
#ifdef _WIN32
extern "C" __declspec(dllexport) int fake_upload_other_entry(void) { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int fake_upload_other_entry(void) { return 0; }
#endif
