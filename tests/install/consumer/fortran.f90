! A Fortran program built against the installed Fortran binding: the module
! as installed, the libraries found through the run path of fbridge.
program fortran_consumer
  use fbridge_api
  implicit none
  character(len=256) :: path
  integer :: sd, sds, dims(2), start(2), stride(2), edge(2)
  integer :: values(3, 2), back(3, 2)

  call get_command_argument(1, path)
  sd = sfstart(trim(path), 4)
  if (sd == -1) stop 1
  dims = (/ 3, 2 /)
  sds = sfcreate(sd, 'counts', 24, 2, dims)
  if (sds == -1) stop 2
  values = reshape((/ 1, 2, 3, 4, 5, 6 /), (/ 3, 2 /))
  start = 0
  stride = 1
  edge = dims
  if (sdwritedata(sds, start, stride, edge, values) /= 0) stop 3
  if (sdreaddata(sds, start, stride, edge, back) /= 0) stop 4
  if (any(back /= values)) stop 5
  if (sdendaccess(sds) /= 0) stop 6
  if (sdend(sd) /= 0) stop 7
end program fortran_consumer
