// What the processor and the operating system let the program run, for code
// that picks a faster form of itself at run time. It sits with the crypto
// primitives because they are the lowest library: every library above them
// may ask too.
#pragma once

// Whether AVX2 code can run here: the processor has AVX2 and the operating
// system saves the 256-bit registers on a switch. Always false off x86-64.
// Asked of the processor once; later calls return the same answer.
bool cpu_runs_avx2();
