// Score builder.
