/* A module switch that loads but has no g_ms_conf record. */
extern "C" __attribute__((visibility("default"))) int kvo_module_switch_version(void) { return 1; }
