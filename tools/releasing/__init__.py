"""The release tool behind tools/release: a module for each job, read in the order of a run in
__main__.py. What a release holds and what each check means is docs/releases.md's."""
