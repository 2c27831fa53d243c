// Stands in for an accessibility library loaded into the process.
extern "C" int fake_accessibility_marker()
{
    return 1;
}
