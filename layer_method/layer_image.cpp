// layer_image.cpp - (to be written)
