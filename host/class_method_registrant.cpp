// class_method_registrant.cpp - (to be written)
