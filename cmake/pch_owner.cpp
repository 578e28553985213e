// An empty file: its library exists to build a precompiled header (precompiled_headers.cmake).
