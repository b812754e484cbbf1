// Score reader and drum engines live here.
