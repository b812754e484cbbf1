// HTTP service.
