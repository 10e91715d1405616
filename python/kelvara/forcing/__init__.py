"""Companion tools' shared pieces: the forcing columns and the conversion of source series into a forcing file."""
