// Code of a fake Flash Player module: the companion of a generated
// "NPSWF64_....dll" image, so that its faults happen inside that module.
extern "C" __attribute__((visibility("default"))) void NpswfTouch(void* address)
{
    *static_cast<volatile int*>(address) = 1;
}
