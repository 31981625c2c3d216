// host_import.cpp - (to be written)
