// registrants.cpp - (to be written)
