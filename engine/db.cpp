// placeholder, replaced by the database layer
