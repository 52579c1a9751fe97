/* A file-upload plugin of the right name without the entry point the dump
 * looks up. */
extern "C" __attribute__((visibility("default"))) int fake_upload_other_entry(void) { return 0; }
