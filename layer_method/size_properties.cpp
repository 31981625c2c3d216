// size_properties.cpp - (to be written)
