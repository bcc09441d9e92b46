// Stands for Qt's software OpenGL module: a crash inside it must not leave a dump.
extern "C" __attribute__((visibility("default"), noinline)) void opengl32swCrash(int *target)
{
    *target = 42;
}
