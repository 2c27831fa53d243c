// Stands for another running copy of the program in tests: idles until its
// input closes, so it never outlives the test that started it.
#include <cstdio>

int main()
{
    while (std::getchar() != EOF) {
    }
    return 0;
}
