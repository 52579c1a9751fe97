/* A stand-in jvm.dll: only its name matters to the engine, which sees a
 * process that maps it as a JVM. */
__declspec(dllexport) int md_fake_jvm_marker(void)
{
    return 17;
}
