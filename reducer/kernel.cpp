// kernel.cpp - (to be written)
