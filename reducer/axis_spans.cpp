// axis_spans.cpp - (to be written)
