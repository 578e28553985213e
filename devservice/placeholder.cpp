// Replaced by the stand-in service's sources.
