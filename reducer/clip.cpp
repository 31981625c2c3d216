// clip.cpp - (to be written)
