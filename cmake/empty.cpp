// The shared library is built from the tarnwell_core archive; this unit only gives the target a source.
