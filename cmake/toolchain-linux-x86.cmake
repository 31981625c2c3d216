# toolchain-linux-x86.cmake - 32-bit x86 Linux with the host's g++ -m32.
# This machine's kernel cannot exec i386 binaries, so tests run through qemu-i386-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
find_program(QEMU_I386 qemu-i386-static REQUIRED)
# A processor with every feature the emulator has, AVX2 among them (qemu 7.2 and later);
# tests/reducer runs the reducer's tests again on one without AVX2.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386} -cpu max)
# GoogleTest is built from source for this word size; nothing else is searched for.
