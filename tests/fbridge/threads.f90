! Four OpenMP threads, each writing and reading back a dataset of its own
! file through the Fortran module: the stubs serialise the calls.
program threads
  use fbridge_api
  implicit none
  character(len=256) :: dir
  integer :: t, failures

  call get_command_argument(1, dir)
  failures = 0
  !$omp parallel do num_threads(4) reduction(+:failures)
  do t = 1, 4
    failures = failures + one_file(t)
  end do
  !$omp end parallel do
  if (failures /= 0) then
    call heprint()
    stop 1
  end if

contains

  integer function one_file(t)
    integer, intent(in) :: t
    character(len=300) :: path
    integer :: sd, sds, dims(2), start(2), stride(2), edge(2), i, j, round
    integer :: values(50, 40), back(50, 40)

    one_file = 1
    write (path, '(a, "/thread", i0, ".nqx")') trim(dir), t
    do round = 1, 20
      sd = sfstart(trim(path), 4)
      if (sd == -1) return
      dims = (/ 50, 40 /)
      sds = sfcreate(sd, 'values', 24, 2, dims)
      if (sds == -1) return
      do j = 1, 40
        do i = 1, 50
          values(i, j) = t * 100000 + round * 1000 + i + 50 * j
        end do
      end do
      start = 0
      stride = 1
      edge = dims
      if (sdwritedata(sds, start, stride, edge, values) /= 0) return
      back = 0
      if (sdreaddata(sds, start, stride, edge, back) /= 0) return
      if (any(back /= values)) return
      if (sdendaccess(sds) /= 0) return
      if (sdend(sd) /= 0) return
    end do
    one_file = 0
  end function
end program threads
