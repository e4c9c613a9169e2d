module quenvar.test/jsondiff

go 1.22
