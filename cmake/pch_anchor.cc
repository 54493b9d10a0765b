// An empty unit that carries a shared precompiled header (see Korvantile.cmake).
