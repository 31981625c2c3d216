// box_reduce_callback.cpp - (to be written)
